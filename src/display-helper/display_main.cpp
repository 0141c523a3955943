// Process entry of ZorvaneDisplay, the display helper program.
#include <cstdio>

#ifdef _WIN32
int wmain(int argc, wchar_t** /*argv*/) {
#else
int main(int argc, char** /*argv*/) {
#endif
  std::fputs("usage: ZorvaneDisplay\n", stdout);
  return argc > 1 ? 1 : 0;
}
