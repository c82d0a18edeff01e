// Switches for the BLAKE3 code paths, for tests and benchmarks only.
#ifndef TORVY_BASE_INTERNAL_BLAKE3_IMPL_H_
#define TORVY_BASE_INTERNAL_BLAKE3_IMPL_H_

namespace torvy::base::detail {

enum class Blake3Backend { kScalar, kSse41, kAvx2 };

// Best path this processor can run.
Blake3Backend Blake3BestBackend();

// Caps the path used by every hasher from now on; the best one the processor
// supports up to the cap wins. Not meant to race with hashing.
void Blake3SetMaxBackend(Blake3Backend cap);

// Path hashing currently uses.
Blake3Backend Blake3ActiveBackend();

// Shorthand: true keeps to the portable code, false lifts the cap.
void Blake3ForceScalar(bool force);

const char* Blake3BackendName(Blake3Backend backend);

}  // namespace torvy::base::detail

#endif  // TORVY_BASE_INTERNAL_BLAKE3_IMPL_H_
