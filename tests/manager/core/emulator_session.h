// An emulator daemon with one initialised token on a private socket, for the
// core's end-to-end tests.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The constructor starts the emulator daemon with the "initialised" preset in a new private
// directory under /tmp, and the destructor stops it and deletes that directory. Ok() reports
// whether the daemon signalled that it was ready.
class EmuSession {
public:
    static std::string BuildDir()
    {
        // Without QX_BUILD_DIR, every tool path below is taken relative to the current directory.
        const char* dir = getenv("QX_BUILD_DIR");
        return dir != nullptr ? dir : ".";
    }

    EmuSession()
    {
        char tmpl[] = "/tmp/qx_mgr_emu_XXXXXX";
        dir_ = mkdtemp(tmpl);
        socket_ = dir_ + "/usb";
        // The daemon gets the pipe's write end by number through --ready-fd and signals readiness
        // on it; if pipe() fails no child is forked and Ok() stays false.
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const std::string emud = BuildDir() + "/emulator/daemon/zarq-emud";
            const std::string control = socket_ + ".ctl";
            const std::string fd = std::to_string(ready[1]);
            execl(emud.c_str(), emud.c_str(), "--socket", socket_.c_str(), "--control", control.c_str(), "--ready-fd",
                  fd.c_str(), "--preset", "initialised", static_cast<char*>(nullptr));
            // A failed exec ends the child here, and its copy of the write end closes with it.
            _exit(127);
        }
        // The parent must drop its own write end so that the read below sees end of file when the
        // child dies without writing; otherwise that read would block forever.
        close(ready[1]);
        char c = 0;
        // Blocks until the daemon writes one byte (ready) or every write end is closed (0 bytes,
        // not ready).
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~EmuSession()
    {
        // pid_ stays -1 when pipe() failed, so no signal or wait happens then.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        const std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    bool Ok() const { return ok_; }
    const std::string& Dir() const { return dir_; }
    const std::string& Socket() const { return socket_; }
    std::string ShimDir() const { return BuildDir() + "/emulator/usbshim"; }
    // One control command; its exit status.
    int Control(const std::string& command) const
    {
        // The control tool finds the daemon through ZARQ_EMU_SOCKET; its output is discarded and
        // system()'s raw status is returned, so 0 means success.
        const std::string cmd = "env ZARQ_EMU_SOCKET='" + socket_ + "' " + BuildDir() + "/emulator/ctl/zarq-emu " +
                                command + " >/dev/null";
        return system(cmd.c_str());
    }

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
};
