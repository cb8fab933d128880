#pragma once
// Plugs the summary store into the workspace: its tables at every open, the summaries attached to
// each memo read through the record API, and the purge of a memo's documents.
namespace summaries {

void install_services();

}  // namespace summaries
