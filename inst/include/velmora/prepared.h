// A prepared set: its bases and their packed panels, made once and read by
// every block of every call that takes the set, so that no block converts
// or packs the set again.
#ifndef VELMORA_PREPARED_H
#define VELMORA_PREPARED_H

#include "blocks.h"

#include <utility>

namespace velmora {

struct Prepared {
  // the bases may view memory the host keeps alive as long as this lives
  Bases bases;
  // from basis 0: a block of any rows reads the part it needs
  detail::PackedRun run;

  Prepared(Bases set, int threads) : bases(std::move(set)), run(bases, 0, threads) {}
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

}  // namespace velmora

#endif
