// The main of a fuzz target in the normal build: its LLVMFuzzerTestOneInput
// runs once on the empty input and on every seed of the folder it is given
// (fuzz/corpus/<target>/), whole and cut to its first half, so that a target
// that stops building, or that a seed makes abort or crash, fails the test
// run instead of waiting for the next `make fuzz`. Each input's name is
// printed before it runs, so a failure names its seed. A missing or empty
// folder fails too: a target without seeds fuzzes only what it finds by
// chance.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// A target may set itself up once, as under libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void run(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    std::printf("%s (%zu bytes)\n", name.c_str(), bytes.size());
    std::fflush(stdout);
    // A copy of exactly the input's size, so that a read past its end is a
    // read past the allocation, as under libFuzzer.
    std::vector<std::uint8_t> input(bytes);
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    const std::filesystem::path folder(argv[1]);
    std::error_code error;
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file())
            seeds.push_back(entry.path());
    }
    if (error) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "%s: no seeds\n", folder.c_str());
        return 1;
    }
    std::sort(seeds.begin(), seeds.end());

    run("(empty)", {});
    for (const std::filesystem::path& seed : seeds) {
        std::ifstream file(seed, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: not readable\n", seed.c_str());
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const std::string name = seed.filename().string();
        run(name, bytes);
        if (bytes.size() > 1)
            run(name + " (first half)", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    }
    std::printf("%zu seeds\n", seeds.size());
    return 0;
}
