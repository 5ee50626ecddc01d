// Copies of build files where every user, and a test's private /tmp, reaches them.
#include "tests/support/staged_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "tests/support/build_tree.h"
#include "tests/support/stage_folder.h"

namespace fs = std::filesystem;

namespace harness {

namespace {

class Stage {
public:
    // The folder is under /var/tmp: /tmp may be a private mount of the
    // test's by the time a copy runs.
    Stage() : dir_(folder_.Path())
    {
        tree_ = open(BuildDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (tree_ < 0) throw std::runtime_error("cannot open the build tree " + BuildDir());
    }
    ~Stage() { close(tree_); }

    std::string Copy(const std::string& relative)
    {
        std::lock_guard<std::mutex> hold(lock_);
        const fs::path to = dir_ / relative;
        if (fs::exists(to)) return to.string();
        // The tree as held open: its path may be covered by a mount by now.
        const fs::path from = fs::path("/proc/self/fd") / std::to_string(tree_) / relative;
        MakeFolders(to.parent_path());
        // Written aside and renamed, so no program ever runs a part-written copy.
        const fs::path part = to.string() + ".part";
        std::error_code error;
        fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
        if (!error) {
            const bool program = (fs::status(from).permissions() & fs::perms::owner_exec) != fs::perms::none;
            fs::permissions(part, program ? fs::perms(0755) : fs::perms(0644), error);
        }
        if (!error) fs::rename(part, to, error);
        if (error) throw std::runtime_error("cannot stage " + relative + ": " + error.message());
        return to.string();
    }

private:
    // The folders on the way to a copy, each one every user may enter.
    void MakeFolders(const fs::path& folder)
    {
        if (folder == dir_ || fs::exists(folder)) return;
        MakeFolders(folder.parent_path());
        if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make " + folder.string());
    }

    StageFolder folder_;
    const fs::path dir_;
    int tree_ = -1;
    std::mutex lock_;
};

}  // namespace

std::string Staged(const std::string& relative)
{
    static Stage stage;
    return stage.Copy(relative);
}

}  // namespace harness
