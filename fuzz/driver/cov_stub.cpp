// A weak, empty edge hook for the programs of a VESK_FUZZ build that are not fuzz targets.
extern "C" __attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
