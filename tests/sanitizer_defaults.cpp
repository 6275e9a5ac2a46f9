// Sanitizer options for every test program. Options given in the environment still win.

extern "C" {

const char* __asan_default_options() { return "detect_leaks=1:strict_string_checks=1"; }

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __lsan_default_options() {
  return "suppressions=" QV_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

}  // extern "C"
