// A Windows program that crashes on demand, for the check of the Wine runner
// (tools/wine_run_check.py) and as the child that wine_probe_tests.exe makes crash:
//   wine_crash_probe crash          a page fault on the main thread
//   wine_crash_probe crash-thread   a page fault on a second thread
//   wine_crash_probe exit N         exits with N
// Deliberately independent of the product's code.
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
    } else if (argc == 3 && std::strcmp(argv[1], "exit") == 0) {
        return std::atoi(argv[2]);
    } else {
        std::fprintf(stderr, "usage: wine_crash_probe crash|crash-thread|exit N\n");
        return 2;
    }
    std::printf("still running after the fault\n");
    return 0;
}
