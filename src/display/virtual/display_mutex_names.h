// The machine-wide mutex names of display work: one display maintenance (a helper run or a
// settings display action) at a time, and one viewport change of the display helper at a time.
// The service keeps both names for its life (NamedMutexKeeper), so no other account makes them.
#pragma once

namespace host {

inline constexpr char16_t kDisplayMaintenanceLockName[] = u"Global\\ZorvaneHost.DisplayMaintenance";
inline constexpr char16_t kViewportMutexName[] = u"Global\\Zorvane.Display.Viewport";

}  // namespace host
