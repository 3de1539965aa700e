// A benchmark run with every short watch before a sleep fixed at its
// longest (misc/util/spin_wait.h): the reference the adaptive watches are
// read against, registered beside the benchmark it wraps, e.g.
//   BENCHMARK(benchwatch::fixed<BM_X>)->Name("BM_XFixedWatch")
#pragma once

#include <benchmark/benchmark.h>

#include "misc/util/spin_wait.h"

namespace benchwatch {

template <void (*Run)(benchmark::State&)>
void fixed(benchmark::State& state)
{
    zvcore::setFixedWatches(true);
    Run(state);
    zvcore::setFixedWatches(false);
}

}  // namespace benchwatch
