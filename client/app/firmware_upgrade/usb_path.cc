// The USB branch of the upgrade service: the user's confirmations, the write task, every step of
// the write kept in the job and the recovery record, and the verification from the job's witness
// and evidence. The write runs on the blocking-pool thread that answers the command: a second pool
// job waited for from a pool thread could wait for a thread that never comes free.
#include <exception>

#include "core/clock.h"
#include "core/digest.h"
#include "core/uuid.h"
#include "firmware_package/package_file.h"
#include "firmware_upgrade/phases.h"
#include "firmware_upgrade/recovery_file.h"
#include "firmware_upgrade/service.h"
#include "firmware_upgrade/usb_evidence.h"
#include "firmware_usb/usb_channel.h"
#include "firmware_usb/usb_procedure.h"

namespace firmware_upgrade {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

inline constexpr std::string_view kUsbEvidenceFolder = "firmware-usb-evidence";

std::unexpected<core::Error> usb_refusal(std::string_view code) { return std::unexpected(record_error(code)); }

// A body that is no object, a missing key and a value of another type all give nullopt, so a
// number sent as job_id compares unequal to the job's text instead of throwing.
std::optional<std::string> usb_body_text(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only the JSON boolean true confirms; the text "true" or the number 1 does not.
bool usb_body_true(const Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The witness of a later report, with a started array write never forgotten.
void take_witness(Witness& kept, const Witness& reported) {
  // Saved first because the next line replaces the whole struct. With true kept and false
  // reported, the assignment gives false and the last line brings true back; the other fields take
  // the reported values.
  const bool started = kept.array_mutation_started;
  kept = reported;
  kept.array_mutation_started = kept.array_mutation_started || started;
}

firmware_usb::FlashDigests flash_digests_of(const FirmwareIdentity& identity) {
  return {identity.boot_sha256, identity.layout_sha256, identity.loader_sha256, identity.app_sha256};
}

// Puts the folder beside the recovery file: /a/b/record gives /a/b/firmware-usb-evidence. Without
// a recovery path the caller gets the backup error, not the path's own.
core::Result<fs::path> evidence_root_of(const core::Result<fs::path>& recovery_path) {
  if (!recovery_path) return std::unexpected(firmware_usb::backup_failed_error());
  return recovery_path->parent_path() / std::string(kUsbEvidenceFolder);
}

}  // namespace

// Works in three parts: checks and claim of the job under mu_, the long write without the lock,
// then the outcome settled under the lock again. A refused check is returned as an error, while a
// failed write normally shows in the snapshot's phase and error.
core::Result<Value> FirmwareUpgradeService::start_usb(const Value& body, const std::string& target,
                                                      const std::string& profile) {
  if (target != "mcu" || profile != "usb_app_only") return usb_refusal("firmware_upgrade_receiver_profile_required");
  if (!usb_body_true(body, "confirmed")) return usb_refusal("firmware_upgrade_confirmation_required");
  if (!usb_body_true(body, "usb_idle_confirmed")) return usb_refusal("usb_idle_confirmation_required");
  if (!usb_body_true(body, "usb_power_confirmed")) return usb_refusal("usb_power_confirmation_required");

  // Copies filled under the lock, because the write runs without it and the members can change
  // meanwhile.
  std::string job_id, device_id, session_id, path;
  UsbFirmwareMaterial material;
  std::shared_ptr<void> operation;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // write_started is tested on its own, so a job whose write once began is sent to verification
    // whatever its phase says now.
    if (is_active_phase(job_.phase) || is_verification_state(job_.phase) || job_.write_started)
      return usb_refusal("firmware_upgrade_verification_required");
    refresh_usb_readiness_locked();
    if (job_.phase != "ready") return usb_refusal(job_.blocker.value_or("usb_attachment_required"));
    // The confirmation must name the job held now. If another package was prepared after the user
    // confirmed, the ids differ and nothing is written.
    if (usb_body_text(body, "job_id") != job_.id || usb_body_text(body, "device_id") != bound_device_id_ ||
        usb_body_text(body, "session_id") != bound_session_id_)
      return usb_refusal("firmware_upgrade_confirmation_stale");
    if (!usb_plan_ || !package_path_) return usb_refusal("usb_package_unsupported");
    if (!ports_.usb_call) return usb_refusal("usb_library_unavailable");
    // Fetched before the authorisation is taken, so a failure here leaves usb_operation_ and the
    // ready job as they were for another try.
    auto binding = ports_.usb_call("binding", Value(nullptr));
    if (!binding) return std::unexpected(binding.error());
    // This run now owns the authorisation. run_usb_write_task puts it back into usb_operation_
    // when the library would not let go, and the settling below reads it as that sign.
    operation = std::move(usb_operation_);
    usb_operation_.reset();
    if (!operation) return usb_refusal("usb_authorization_required");

    // Marks this run. Progress reports and the settling below compare it, so a run that was
    // superseded cannot change the state that followed it.
    generation = ++generation_;
    job_.phase = "preparing";
    job_.usb_phase = "opening";
    job_.receiver_profile = "usb_app_only";
    job_.target = "mcu";
    target_kind_ = "mcu";
    job_.usb_binding = std::move(*binding);
    job_.usb_idle_confirmed = true;
    job_.usb_power_confirmed = true;
    job_.error.reset();
    job_.blocker.reset();
    // Counts the application image alone; the loader image is not part of the progress total.
    job_.total_bytes = usb_plan_->app_image.size();
    job_.total_sectors = firmware_usb::kUsbTotalSectors;
    ++revision_;
    job_id = job_.id;
    device_id = bound_device_id_.value_or("");
    session_id = bound_session_id_.value_or("");
    path = *package_path_;
    material = *usb_plan_;
  }

  std::optional<firmware_usb::UsbWriteOutcome> outcome;
  try {
    // Called with mu_ released, since the task and each progress report take that lock themselves.
    outcome = run_usb_write_task(job_id, generation, device_id, session_id, path, material, std::move(operation));
  } catch (const std::exception&) {
    // An exception leaves no outcome to judge by, so the job settles as uncertain below, whatever
    // step it had reached.
    outcome.reset();
  }

  std::lock_guard lock(mu_);
  // Another job or run took over during the write: its state is returned and this outcome is
  // dropped.
  if (job_.id != job_id || generation_ != generation) return snapshot_locked();
  if (!outcome) {
    job_.phase = "uncertain";
    job_.error = "usb_recovery_required";
  } else if (outcome->result) {
    // A good write is not yet a success. The image was read back, but the recorder's return to its
    // normal form is still to be shown, and verify_usb settles that.
    take_witness(job_.witness, outcome->witness);
    job_.phase = "awaiting_verification";
    job_.completion = "usb_image_readback";
    job_.error.reset();
  } else {
    const std::string code = outcome->result.error().message;
    take_witness(job_.witness, outcome->witness);
    // The write never started, but the library still holds the recorder. The job then asks for a
    // release, and the code that caused the failure goes to the journal instead of into
    // job_.error.
    if (!job_.write_started && usb_operation_) {
      journal("firmware_usb_cleanup", Value{{"job_id", job_.id}, {"phase", "releasing"}, {"error", code}, {"transport", "usb_adfu"}});
      job_.error = "usb_release_required";
      job_.usb_phase = "waiting_release";
    } else {
      job_.error = code;
    }
    // Before the first step the recorder was not touched, so the job has plainly failed. After it,
    // the state of the flash has to be established by verification.
    job_.phase = job_.write_started ? "uncertain" : "failed";
  }
  // Once the write has started, the settled state must be on disk for the next start to find. If
  // the record cannot be written, even a good outcome becomes uncertain, with the record's error.
  if (job_.write_started) {
    if (!recovery_path_) return std::unexpected(recovery_path_.error());
    if (auto written = write_record_locked(job_); !written) {
      job_.phase = "uncertain";
      job_.error = written.error().message;
    }
  } else if (job_.phase == "failed" && !usb_operation_) {
    // No write began and nothing is held, so the recovery record has nothing left to guard. It
    // goes before the fence is lifted: if discarding fails, the fence is left alone and the job
    // becomes uncertain.
    if (auto discarded = discard_usb_recovery_record_locked(); !discarded) {
      job_.phase = "uncertain";
      job_.error = discarded.error().message;
    } else if (recorder_running()) {
      set_fence(false);
    }
  }
  journal("firmware_usb_terminal", Value{{"job_id", job_.id},
                                         {"phase", job_.phase},
                                         {"error", job_.error ? Value(*job_.error) : Value(nullptr)},
                                         {"transport", "usb_adfu"},
                                         {"verified_sectors", job_.witness.verified_sectors}});
  ++revision_;
  return snapshot_locked();
}

// Makes the last checks, runs the flash procedure and returns expected failures inside
// outcome.result. The steps sit in a lambda called on the spot, so an early return leaves only the
// lambda and still reaches the cleanup after it.
firmware_usb::UsbWriteOutcome FirmwareUpgradeService::run_usb_write_task(
    const std::string& job_id, uint64_t generation, const std::string& device_id, const std::string& session_id,
    const std::string& package_path, const UsbFirmwareMaterial& material, std::shared_ptr<void> operation) {
  firmware_usb::UsbWriteOutcome outcome;
  // Every failure, also the first checks', ends below with the library closed and its
  // authorisation given back.
  [&] {
    // The material was made from this file earlier. Reading it again and comparing the digest
    // stops the run, before the library is opened, if the file has been replaced since.
    auto reread = firmware_package::read_package_file(package_path, false);
    if (!reread) {
      outcome.result = std::unexpected(reread.error());
      return;
    }
    if (reread->sha256 != material.source_sha256) {
      outcome.result = std::unexpected(record_error("firmware_package_changed"));
      return;
    }
    // A cancel is heard here and once more at the first step reported through record_usb_progress.
    if (ports_.operation_cancelled && ports_.operation_cancelled(operation)) {
      outcome.result = std::unexpected(record_error("firmware_upgrade_cancelled"));
      return;
    }
    if (auto opened = ports_.usb_call("open", Value{{"device_id", device_id}, {"session_id", session_id}}); !opened) {
      outcome.result = std::unexpected(opened.error());
      return;
    }
    const auto root = evidence_root_of(recovery_path_);
    std::error_code ec;
    // The comma expression creates the folder and then tests ec. An existing folder leaves ec
    // clear, and a missing root skips the creation altogether.
    if (!root || (fs::create_directories(*root, ec), ec)) {
      outcome.result = std::unexpected(firmware_usb::backup_failed_error());
      return;
    }
    core::Result<std::string> binding_text = usb_refusal("usb_recovery_required");
    {
      std::lock_guard lock(mu_);
      binding_text = compact_json_bytes(job_.usb_binding);
    }
    if (!binding_text) {
      outcome.result = std::unexpected(binding_text.error());
      return;
    }
    // Taken over the compact text, the form that verify_usb builds again, so an unchanged binding
    // gives the same digest there.
    const std::string binding_sha256 = core::sha256_hex(*binding_text);
    firmware_usb::UsbRunRequest request;
    // The request points at the caller's material and the callback captures locals by reference.
    // Both stay alive because run_usb_upgrade is called within this block.
    request.material = &material;
    // One folder for each job, named by its id, which is how verify_usb finds it again.
    request.evidence_folder = *root / job_id;
    request.binding_sha256 = binding_sha256;
    request.digests = flash_digests_of(identity_);
    request.clock = ports_.clock ? ports_.clock : &core::real_clock();
    // On Linux this link leads to the running executable, so an empty setting means this very
    // program.
    request.program = ports_.program.empty() ? fs::path("/proc/self/exe") : ports_.program;
    request.progress = [&](const firmware_usb::UsbProgress& report) {
      return record_usb_progress(job_id, generation, operation, material, binding_sha256, report);
    };
    outcome = firmware_usb::run_usb_upgrade(request);
  }();

  if (!outcome.result) {
    (void)ports_.usb_call("close", Value(nullptr));
    if (!ports_.usb_call("cancel", Value(nullptr))) {
      // The library still holds the recorder: keep the authorisation so a release can follow.
      std::lock_guard lock(mu_);
      // Given back only while the write has not started. A started job goes through verify_usb
      // instead, which cancels at the library once the result is archived.
      if (job_.id == job_id && !job_.write_started) usb_operation_ = std::move(operation);
    }
  }
  return outcome;
}

// The callback behind the flash procedure's reports. It brings each report into the job and, from
// the first step on, into the recovery record; an error tells the procedure that the report was
// not accepted.
core::Status FirmwareUpgradeService::record_usb_progress(const std::string& job_id, uint64_t generation,
                                                         const std::shared_ptr<void>& operation,
                                                         const UsbFirmwareMaterial& material,
                                                         const std::string& binding_sha256,
                                                         const firmware_usb::UsbProgress& report) {
  std::lock_guard lock(mu_);
  if (job_.id != job_id || generation_ != generation) return usb_refusal("firmware_upgrade_confirmation_stale");
  // Later steps do not ask about a cancel, as the flash may be partly written by then.
  if (report.first_step && ports_.operation_cancelled && ports_.operation_cancelled(operation))
    return usb_refusal("firmware_upgrade_cancelled");
  // Journals a change of step and any count divisible by 16, zero included: at 15, 16 and 17
  // sectors within one step, only 16 is journalled. The test must precede the assignment of
  // usb_phase below, or no change would be seen.
  if (!job_.usb_phase || *job_.usb_phase != report.step || report.witness.verified_sectors % 16 == 0)
    journal("firmware_usb_progress", Value{{"job_id", job_.id},
                                           {"phase", report.step},
                                           {"transport", "usb_adfu"},
                                           {"verified_sectors", report.witness.verified_sectors},
                                           {"total_sectors", firmware_usb::kUsbTotalSectors},
                                           {"image_readback_verified", report.witness.image_readback_verified},
                                           {"protected_ranges_verified", report.witness.protected_ranges_verified},
                                           {"array_mutation_started", report.witness.array_mutation_started}});
  job_.usb_phase = report.step;
  take_witness(job_.witness, report.witness);
  // The proof is made at the first step, with array_intent still false. Its six texts are matched
  // by position, so two swapped digests would compile without a warning.
  if (report.first_step)
    job_.usb_mutation_proof = UsbMutationProof{1,
                                               job_.id,
                                               material.source_sha256,
                                               identity_.app_sha256,
                                               identity_.loader_sha256,
                                               identity_.layout_sha256,
                                               binding_sha256,
                                               false};
  // Goes from false to true and is not cleared here. verify_usb accepts the claim that nothing was
  // written only while this flag and the witness's are both false.
  if (job_.usb_mutation_proof && job_.witness.array_mutation_started) job_.usb_mutation_proof->array_intent = true;
  // Sectors are whole but an image can end inside one, so the product is capped: with an image of
  // two and a half sectors, three verified sectors report the image's size. The multiplication is
  // done in 64 bits.
  job_.transferred_bytes = std::min<uint64_t>(job_.total_bytes, uint64_t{job_.witness.verified_sectors} * firmware_usb::kSectorBytes);
  if (report.first_step) {
    // On disk before the recorder is touched: a crash from here on is found at the next start.
    UpgradeJob record = job_;
    // The copy says uncertain and started before job_ does. If writing it fails, the error returns
    // with job_.write_started still false, so the run can settle as failed and not as uncertain.
    record.phase = "uncertain";
    record.write_started = true;
    TRY(write_record_locked(record));
    job_.write_started = true;
  }
  const bool closing = report.step == "complete" || report.step == "restarting" || report.step == "waiting_release";
  job_.phase = closing ? "finalizing" : "transferring";
  // The restore reads any phase of a run as unsettled, so the record keeps the job as it is.
  if (job_.write_started) TRY(write_record_locked(job_));
  ++revision_;
  return {};
}

// Picks the mode from the witness, checks a copy of the job outside the lock, then settles the
// answer: true archives the job, false waits for the recorder, and an error makes the job
// uncertain.
core::Result<Value> FirmwareUpgradeService::verify_usb() {
  UsbEvidenceRequest request;
  UpgradeJob copy;
  {
    std::lock_guard lock(mu_);
    if (job_.phase != "uncertain" && job_.phase != "awaiting_verification")
      return usb_refusal("firmware_upgrade_verification_not_required");
    // Without the identity's app digest, or with another payload digest in the job, the evidence
    // could not be tied to this firmware.
    if (job_.transport != "usb_adfu" || job_.receiver_profile != "usb_app_only" || identity_.app_sha256.empty() ||
        job_.payload_sha256 != identity_.app_sha256)
      return usb_refusal("usb_recovery_required");
    const Witness& w = job_.witness;
    // All three must hold. A count one sector short fails here, and the other mode refuses it too
    // because it wants a count of zero.
    if (w.image_readback_verified && w.protected_ranges_verified && w.verified_sectors == firmware_usb::kUsbTotalSectors) {
      request.mode = UsbVerifyMode::readback;
    } else if (job_.usb_mutation_proof) {
      if (!recovery_path_) return std::unexpected(recovery_path_.error());
      // Memory alone does not prove that nothing was written; the record on disk has to say the
      // same.
      auto on_disk = read_recovery_record(*recovery_path_, identity_);
      if (!on_disk) return std::unexpected(on_disk.error());
      const UsbMutationProof& proof = *job_.usb_mutation_proof;
      auto binding_text = compact_json_bytes(job_.usb_binding);
      // Job and record must agree on id, binding, source and proof, both must show an untouched
      // array and zero sectors, and the proof must match the identity and the recomputed binding
      // digest. The order counts: *on_disk guards the dereferences after it, and binding_text
      // guards its own.
      const bool holds =
          *on_disk && (*on_disk)->id == job_.id && core::json::strict_equal((*on_disk)->usb_binding, job_.usb_binding) &&
          (*on_disk)->source_sha256 == job_.source_sha256 && (*on_disk)->usb_mutation_proof == job_.usb_mutation_proof &&
          !(*on_disk)->witness.array_mutation_started && (*on_disk)->witness.verified_sectors == 0 && proof.version == 1 &&
          !proof.array_intent && !w.array_mutation_started && w.verified_sectors == 0 && proof.job_id == job_.id &&
          std::optional<std::string>(proof.source_sha256) == job_.source_sha256 && proof.app_sha256 == identity_.app_sha256 &&
          proof.loader_sha256 == identity_.loader_sha256 && proof.layout_sha256 == identity_.layout_sha256 &&
          binding_text && proof.binding_sha256 == core::sha256_hex(*binding_text);
      if (!holds) return usb_refusal("usb_recovery_required");
      request.mode = UsbVerifyMode::no_array_write;
    } else {
      return usb_refusal("usb_recovery_required");
    }
    copy = job_;
    // Keeps a second verification out while this one runs unlocked, since the check at the top
    // does not accept this phase.
    job_.phase = "verifying";
  }

  // The id becomes a folder name, so it is parsed and written out again as a UUID; other text
  // gives no folder. Either failure travels inside request.folder for check_usb_evidence to deal
  // with.
  const auto uuid = core::Uuid::parse(copy.id);
  const auto root = evidence_root_of(recovery_path_);
  if (!root) request.folder = std::unexpected(root.error());
  else if (!uuid) request.folder = std::unexpected(firmware_usb::recovery_required_error());
  else request.folder = *root / uuid->to_string();
  request.job_id = copy.id;
  auto binding_text = compact_json_bytes(copy.usb_binding);
  request.binding_sha256 = binding_text ? core::sha256_hex(*binding_text) : std::string();
  request.source_sha256 = copy.source_sha256;
  request.extent_sha256 = copy.witness.extent_sha256;
  request.protected_sha256 = copy.witness.protected_sha256;
  request.usb_binding = copy.usb_binding;
  request.digests = flash_digests_of(identity_);
  request.usb_call = ports_.usb_call;
  core::Result<bool> checked = usb_refusal("usb_recovery_required");
  // An exception counts as a failed check. If it escaped, the job would stay in verifying, from
  // which this method cannot be started again.
  try {
    checked = check_usb_evidence(request);
  } catch (const std::exception&) {
    checked = usb_refusal("usb_recovery_required");
  }

  std::lock_guard lock(mu_);
  if (job_.id != copy.id) return usb_refusal("firmware_upgrade_confirmation_stale");
  if (!checked) {
    job_.phase = "uncertain";
    job_.error = checked.error().message;
  } else if (!*checked) {
    // Not a failure: the recorder is just not back yet, and this phase lets verify_usb be called
    // again.
    job_.phase = "awaiting_verification";
    job_.error = "usb_release_required";
  } else {
    const bool readback = request.mode == UsbVerifyMode::readback;
    // The final state is built on a copy that becomes job_ only once it is archived. If archiving
    // fails, job_ keeps its earlier witness and can be verified again.
    UpgradeJob settled = job_;
    settled.usb_phase = "complete";
    settled.witness.normal_return_verified = true;
    settled.witness.usb_no_array_write_verified = !readback;
    // Only the readback shows the new image in place. The other mode shows that the array was not
    // written, so it ends as a recovery and loses its completion.
    settled.phase = readback ? "succeeded" : "recovered_unverified";
    settled.verification = readback ? "usb_readback_verified" : "usb_operational_recovery";
    settled.error.reset();
    if (!readback) settled.completion.reset();
    if (auto archived = archive_record_locked(settled); archived) {
      job_ = std::move(settled);
      // The library and the fence are let go after the archive holds the result; a failed cancel
      // does not change it.
      if (ports_.usb_call) (void)ports_.usb_call("cancel", Value(nullptr));
      set_fence(false);
    } else {
      job_.phase = "uncertain";
      job_.error = archived.error().message;
    }
  }
  journal("firmware_usb_verification", Value{{"job_id", job_.id},
                                             {"phase", job_.phase},
                                             {"verification", job_.verification ? Value(*job_.verification) : Value(nullptr)},
                                             {"error", job_.error ? Value(*job_.error) : Value(nullptr)},
                                             {"transport", "usb_adfu"},
                                             {"normal_return_verified", job_.witness.normal_return_verified},
                                             {"usb_no_array_write_verified", job_.witness.usb_no_array_write_verified},
                                             {"array_mutation_started", job_.witness.array_mutation_started}});
  ++revision_;
  return snapshot_locked();
}

}  // namespace firmware_upgrade
