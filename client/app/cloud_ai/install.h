#pragma once
// Plugs the cloud tables into every workspace open and the cloud data into a recording's purge.
// The secure store is installed apart (set_secret_store in keys.h): the program installs the
// system's, tests an in-memory one.
namespace cloud_ai {

void install_services();

}  // namespace cloud_ai
