/*
 * Defines the error value by which Detect recognises an unparsable configuration.
 */
#include "cranifest/metadata/bioc_config.h"

namespace metadata {

const util::Error ErrParseConfig = util::Error::Sentinel("could not parse config file");

}  // namespace metadata
