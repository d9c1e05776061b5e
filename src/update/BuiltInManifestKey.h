// The operator's Ed25519 public key that this build was configured with (KORVALEN_MANIFEST_KEY),
// for the front ends to hand to every run (RunEnvironment::manifestKey).
//
// Thread contract: free of shared state; may be called from any thread.
#pragma once

#include <QByteArray>

namespace korvalen {

// The key's 32 raw bytes; empty when the build has none.
QByteArray builtInManifestKey();

}  // namespace korvalen
