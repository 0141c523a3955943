// Process entry of ZorvaneHost (GUI subsystem) and ZorvaneHostTool (console): same sources.
#include <cstdio>

#ifdef _WIN32
int wmain(int argc, wchar_t** /*argv*/) {
#else
int main(int argc, char** /*argv*/) {
#endif
  std::fputs("usage: ZorvaneHostTool --service [--name N] [--qa]\n", stdout);
  return argc > 1 ? 1 : 0;
}
