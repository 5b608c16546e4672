// Placeholder until this benchmark lands.
#include <benchmark/benchmark.h>
