// The manager's language tables (.lng files) as a translator or anyone with
// write access to lang/ left them: loaded, checked and looked up.
#include <cstdlib>

#include "share/source/multilang/multilang.h"
#include "tests/fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = qxfuzz::WriteFile("fuzz_1033.lng", data, size);
    arune::MultiLanguage ml;
    if (!ml.Load(path)) {
        if (!ml.UseDefaults() || ml.LanguageName() != "English") std::abort();
        return 0;
    }
    ml.GetString(1000ul, "default");
    ml.GetString("IDOK", "OK");
    ml.GetNumber("FontHeight");
    ml.GetNumber("1001");
    arune::DecodeEscapes(ml.GetString(1001ul, "\\\\r\\n"));
    return 0;
}
