// Process entry of ZorvaneHostSetup, the setup program.
#include <cstdio>

#ifdef _WIN32
int wmain(int argc, wchar_t** /*argv*/) {
#else
int main(int argc, char** /*argv*/) {
#endif
  std::fputs("usage: ZorvaneHostSetup\n", stdout);
  return argc > 1 ? 1 : 0;
}
