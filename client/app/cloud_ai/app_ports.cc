/*
 * Holds the process's cloud ports and its recording run listings in two static slots behind one
 * mutex. Setters replace a slot whole and getters return copies, so a caller uses its copy without
 * the lock and a later install does not change it.
 */
#include "cloud_ai/app_ports.h"

#include <mutex>

#include "redaction/privacy_model_host.h"

namespace cloud_ai {

namespace {

std::mutex ports_mu;
CloudPorts& ports_slot() {
  static CloudPorts ports;  // guarded by ports_mu
  return ports;
}

RecordingRunListings& listings_slot() {
  static RecordingRunListings listings;  // guarded by ports_mu
  return listings;
}

}  // namespace

void set_recording_run_listings(RecordingRunListings listings) {
  std::lock_guard lock(ports_mu);
  listings_slot() = std::move(listings);
}

RecordingRunListings recording_run_listings() {
  std::lock_guard lock(ports_mu);
  return listings_slot();
}

void set_cloud_ports(CloudPorts ports) {
  std::lock_guard lock(ports_mu);
  ports_slot() = std::move(ports);
}

CloudPorts installed_cloud_ports() {
  std::lock_guard lock(ports_mu);
  return ports_slot();
}

CloudApp cloud_app(workspace_database::WorkspaceWriter& writer) {
  CloudApp app;
  app.writer = &writer;
  app.ports = installed_cloud_ports();
  // Fills in only this copy; the installed ports keep their null.
  if (!app.ports.privacy) app.ports.privacy = redaction::privacy_model_host();
  return app;
}

}  // namespace cloud_ai
