#pragma once
// The recorder's stored state for a test: a scratch workspace database in `dir`, a recorder
// service without ports, and its management document over that database, loaded as at the start
// of a run. Call under ASSERT_NO_FATAL_FAILURE.
#include <gtest/gtest.h>

#include <memory>

#include "external_recorder/batches/management_document.h"
#include "external_recorder/recorder_service.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"

namespace recorder_test {

inline void open_scratch_document(const vtest::TempDir& dir,
                                  std::unique_ptr<workspace_database::WorkspaceWriter>& writer,
                                  std::shared_ptr<external_recorder::RecorderService>& service,
                                  std::unique_ptr<external_recorder::batches::ManagementDocument>& document,
                                  external_recorder::RecorderServicePorts ports = {}) {
  writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  service = external_recorder::RecorderService::create(std::move(ports));
  auto* held = writer.get();
  document = std::make_unique<external_recorder::batches::ManagementDocument>(service, [held] { return held; });
  document->load_at_start();
}

}  // namespace recorder_test
