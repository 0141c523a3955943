// Keeps the shared test-support library non-empty before any fakes exist.
namespace zorvane_testing_anchor { int anchor = 0; }
