// Runs a harness without libFuzzer: feeds it every file of its seed corpus
// (regression inputs included) and every file or folder named on the command
// line, once each. A property that fails aborts, so the test fails.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

void collect(const std::filesystem::path &path, std::vector<std::filesystem::path> &files)
{
    namespace fs = std::filesystem;
    if (fs::is_directory(path)) {
        for (const auto &entry : fs::recursive_directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    } else if (fs::exists(path)) {
        files.push_back(path);
    } else {
        std::fprintf(stderr, "replay: %s: no such file\n", path.c_str());
        std::exit(2);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(VPNCHECKUP_FUZZ_CORPUS))
        collect(VPNCHECKUP_FUZZ_CORPUS, files);
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    std::sort(files.begin(), files.end());

    LLVMFuzzerTestOneInput(nullptr, 0); // the empty input, which no corpus holds
    for (const auto &file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
        // Named before it runs, so a failure shows its input.
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("replayed %zu inputs\n", files.size() + 1);
    return 0;
}
