// Keeps the support library non-empty until the fixtures land.
namespace quorvane_test {
int SupportLibraryAnchor() { return 0; }
}
