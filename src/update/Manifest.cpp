// Filled in by the manifest reader.
