#include "drive/drive_capability.h"

#include "drive/helpers/drive_availability.h"

namespace host {
namespace {

drive::DriveAvailability& processAvailability() {
    static drive::DriveAvailability availability;
    return availability;
}

}  // namespace

bool driveRedirectionAvailable() {
    return drive::driveAvailable(processAvailability(), drive::platformDriveAvailabilityAccess());
}

bool driveFileSystemAvailable() {
    return drive::driveFsAvailable(processAvailability(), drive::platformDriveAvailabilityAccess());
}

}  // namespace host
