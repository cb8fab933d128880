#pragma once
// Where the model hubs publish the two speaker model files: build settings, each member empty when
// the build does not know it.
namespace speaker_models {

struct HubLocation {
  const char* repository;  // "owner/repository"
  const char* revision;    // 40 hexadecimal digits
  const char* file;        // the file's path in the repository
};

extern const HubLocation kSegmentationHub;
extern const HubLocation kEmbeddingHub;

}  // namespace speaker_models
