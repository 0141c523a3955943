// The simulated machine's input devices: every record the remote input injects is appended to
// $ROOT/machine/input.jsonl, one JSON object per line, exactly as the Windows build would pass it
// to SendInput or InjectTouchInput, with the answer the simulated machine gave:
//   {"input":"keyboard","wVk":65,"wScan":30,"dwFlags":0,"result":1}
//   {"input":"mouse","dx":32767,"dy":0,"mouseData":-120,"dwFlags":2049,"result":1}
//   {"input":"touch","records":[{"pointerId":0,"pointerFlags":65542,"x":960,"y":540,
//     "touchMask":4,"pressure":1024,"contact":[l,t,r,b]}],"result":0}
//   {"input":"touchInitialise","result":true}
// Tests make injection fail through $ROOT/machine/input-results.json, read before every call:
//   {"sendInput":[0,1], "touchInject":[21,5], "touchInitialise":[false]}
// each call takes (and removes) the first number of its list; an absent or empty list means
// success (1, 0, true). The virtual screen is the bounding box of the monitors the simulated
// desktop shows (machine/displays.json's GDI view); the keyboard layout is US English (scan code set 1, 0xE0 prefix for extended keys).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input_records.h"

namespace host {

// $ROOT/machine/input.jsonl
std::filesystem::path recordedInputPath();
// Every line of input.jsonl (empty when the file is missing).
std::vector<std::string> readRecordedInput();

// The US layout's MAPVK_VK_TO_VSC_EX answer (0 for a key it does not have).
std::uint32_t usLayoutScanCode(std::uint32_t vk);

InputAccess linuxInputAccess();

}  // namespace host
