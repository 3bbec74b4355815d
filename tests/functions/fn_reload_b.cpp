// The other library of fn_reload_a.cpp: at its function's offset lies a
// function of another name, at another line of another file.


extern "C" int reloadGamma(int x) { return x + 2; }
