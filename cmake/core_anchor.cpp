// Keeps the core library non-empty whatever the tree holds.
namespace zorvane_core_anchor { int anchor = 0; }
