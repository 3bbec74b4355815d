// The shared library of the function-tracing demo. It is linked stripped,
// so only its exported functions keep a name, in the dynamic symbol table.
namespace fnlib {

// Local: nothing names it once the library is stripped.
static int hidden(int x) { return x + 1; }

int scale(int x) { return hidden(x) * 3; }

}  // namespace fnlib
