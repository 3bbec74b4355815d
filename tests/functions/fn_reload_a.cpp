// One of two libraries of the same size that the function-tracing demo
// loads one after the other, mostly at the same address: their functions
// lie at the same offset (fn_reload_b.cpp is the other).
extern "C" int reloadAlpha(int x) { return x + 1; }
