// A Windows program that crashes on demand, for the check of the Wine runner
// (tools/wine_run_check.py) and as the child that wine_probe_tests.exe makes crash:
//   wine_crash_probe crash          a page fault on the main thread
//   wine_crash_probe crash-thread   a page fault on a second thread
//   wine_crash_probe exit N ...     exits with N, whatever follows
//   wine_crash_probe freed          prints the first bytes of a block it freed: the heap's fill
//                                   (bytes ee fe ee fe) where the heap checks what is freed
// Deliberately independent of the product's code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

volatile std::uintptr_t nowhere = 0;

void fault() {
    std::fflush(stdout);
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "crash") == 0) {
        std::printf("crashing on the main thread\n");
        fault();
    } else if (argc == 2 && std::strcmp(argv[1], "crash-thread") == 0) {
        std::printf("crashing on a second thread\n");
        std::thread(fault).join();
    } else if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
        return std::atoi(argv[2]);
    } else if (argc == 2 && std::strcmp(argv[1], "freed") == 0) {
        auto* block = static_cast<unsigned char*>(std::malloc(64));
        std::memset(block, 0xAB, 64);
        // Through a number, so the compiler neither sees the read after the free nor drops it.
        const volatile std::uintptr_t where = reinterpret_cast<std::uintptr_t>(block);
        std::free(block);
        const auto* stale = reinterpret_cast<const volatile unsigned char*>(where);
        std::printf("freed block reads %02x%02x%02x%02x\n", stale[0], stale[1], stale[2], stale[3]);
        return 0;
    } else {
        std::fprintf(stderr, "usage: wine_crash_probe crash|crash-thread|exit N|freed\n");
        return 2;
    }
    std::printf("still running after the fault\n");
    return 0;
}
