// Sanitizer defaults for every test program, so that `ctest` run by hand
// behaves like `make test`: leaks are reported, and an impossible
// allocation returns NULL to the memory functions (which then abort with
// their own message) instead of ASan aborting first.
extern "C" const char *__asan_default_options()
{
  return "detect_leaks=1:allocator_may_return_null=1";
}

extern "C" const char *__ubsan_default_options()
{
  return "print_stacktrace=1:halt_on_error=1";
}

// ThreadSanitizer (`make tsan`): both stacks of a lock-order inversion, and
// the same NULL for an impossible allocation as above.
extern "C" const char *__tsan_default_options()
{
  return "second_deadlock_stack=1:allocator_may_return_null=1";
}
