#include "broker/linux/machine_identity_testing.h"

#include <string>

namespace host::testing {

void writeSimulatedMachineIdentity(const ScopedLinuxRoot& root, unsigned char uuidFirstByte) {
    root.writeFile("machine/computer-name", "E2E-HOST\n");
    std::string table(8, '\0');
    table[1] = 3;
    std::string type1(27, '\0');
    type1[0] = 1;
    type1[1] = 27;
    for (int i = 0; i < 16; ++i) type1[8 + i] = static_cast<char>(uuidFirstByte + i);
    type1 += std::string("Maker\0\0", 7);
    table[4] = static_cast<char>(type1.size());
    root.writeFile("machine/smbios.bin", table + type1);
}

}  // namespace host::testing
