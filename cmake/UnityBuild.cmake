# Unity builds: each library and test executable of ours compiles its sources in batches, one
# translation unit per batch, so the headers of our own and the templates they instantiate (JSON
# values, fmt, GoogleTest) are compiled once per batch instead of once per file. A batch is a plain
# #include of its files, so two files of a target that define the same file-local name (a helper in
# an anonymous namespace, a test fixture) cannot share one: such a file is listed below and compiled
# on its own. A new clash shows as "redefinition of" in a unity batch: add the later file here.
option(VESPERLYN_UNITY "Compile each target's sources in batches (unity build)" ON)
set(VESPERLYN_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unity batch")
if(VESPERLYN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VESPERLYN_UNITY_BATCH_SIZE})
endif()

# Files that define a file-local name another file of their target defines too (paths from the top
# of the checkout).
set(VESPERLYN_UNITY_OPT_OUTS
  client/app/app_runtime/built_services.cc
  client/app/app_runtime/model_commands.cc
  client/app/app_runtime/quit_services.cc
  client/app/app_runtime/service_registry.cc
  client/app/ask_ai_experimental_runtime/runtime.cc
  client/app/ask_ai_models/install_files.cc
  client/app/ask_ai_models/installed_models.cc
  client/app/ask_ai_models/model_verification.cc
  client/app/ask_ai_models/models_state.cc
  client/app/ask_ai_models/tests/models_state_test.cc
  client/app/ask_ai_runtime/tests/install_start_test.cc
  client/app/asset_download/jobs.cc
  client/app/asset_download/prepare/prepare.cc
  client/app/asset_download/tests/driver_test.cc
  client/app/asset_download/tests/prepare_test.cc
  client/app/batch_asr/context_windows.cc
  client/app/batch_asr/transcribe.cc
  client/app/batch_asr/wav_io.cc
  client/app/capture_callbacks/capture_library.cc
  client/app/commands/arguments.cc
  client/app/commands/bodies.cc
  client/app/commands/dispatch.cc
  client/app/download_http/download_http.cc
  client/app/external_recorder/quit_coordinator.cc
  client/app/local_ai_models/download_status.cc
  client/app/local_ai_models/file_hash.cc
  client/app/local_ai_models/storage.cc
  client/app/local_ai_runtime/runtime_manifest.cc
  client/app/local_ai_runtime/runtime_output.cc
  client/app/local_ai_runtime/speech_runtime.cc
  client/app/local_ai_runtime/tests/runtime_manifest_test.cc
  client/app/local_ai_runtime_packages/install.cc
  client/app/local_runtime_orphans/reaper.cc
  client/app/locale/catalogue.cc
  client/app/locale/locale_state.cc
  client/app/main_entry/activation.cc
  client/app/mcp_access/settings.cc
  client/app/model_catalog/catalog_view.cc
  client/app/model_catalog/services.cc
  client/app/model_catalog/speech_models.cc
  client/app/native_texts/summary_table_labels.cc
  client/app/pipeline/audio_measure.cc
  client/app/pipeline/normalize_stage.cc
  client/app/pipeline/processing_job.cc
  client/app/pipeline/request_entry.cc
  client/app/pipeline/request_predicates.cc
  client/app/pipeline/stages/recorder_file.cc
  client/app/pipeline/stages/speaker_stage.cc
  client/app/pipeline/stages/stop_processing.cc
  client/app/pipeline/stages/summary_estimate.cc
  client/app/pipeline/stages/summary_stage.cc
  client/app/pipeline/task_memo_update.cc
  client/app/pipeline/tests/request_predicates_test.cc
  client/app/processing/admission.cc
  client/app/processing/auto_retry.cc
  client/app/processing/commit.cc
  client/app/processing/install.cc
  client/app/processing/job_body.cc
  client/app/processing/processing_service.cc
  client/app/processing/progress.cc
  client/app/processing/summary_host.cc
  client/app/processing/tests/processing_service_test.cc
  client/app/processing/tests/progress_test.cc
  client/app/processing/tests/speaker_commit_test.cc
  client/app/processing/tests/summary_server_test.cc
  client/app/processing/tests/wiring_test.cc
  client/app/processing_progress/error_class.cc
  client/app/processing_progress/log_event.cc
  client/app/quarrix_config/config_schema.cc
  client/app/record_orderings/service_orderings.cc
  client/app/recording/capture_ui_log.cc
  client/app/recording/captured_audio.cc
  client/app/recording/device_query.cc
  client/app/recording/integrity/integrity.cc
  client/app/recording/integrity_fallback.cc
  client/app/recording/integrity_receipt.cc
  client/app/recording/live_draft.cc
  client/app/recording/meeting_notice/meeting_notice.cc
  client/app/recording/memo_save.cc
  client/app/recording/playback_output.cc
  client/app/recording/popover/popover.cc
  client/app/recording/preferences_record.cc
  client/app/recording/recorder_front.cc
  client/app/recording/recorder_service.cc
  client/app/recording/recorder_worker.cc
  client/app/recording/screenshot.cc
  client/app/recording/tests/preferences_record_test.cc
  client/app/recording/tests/session_record_test.cc
  client/app/recording/tests/stop_finalizer_test.cc
  client/app/recording/tests/tray_test.cc
  client/app/recording/transcription/live_environment.cc
  client/app/recording/transcription/live_session.cc
  client/app/recording/transcription/local_live_worker.cc
  client/app/recording/tray.cc
  client/app/recording/wav_writer.cc
  client/app/recording/whisper_live/hallucination_filter.cc
  client/app/recording/whisper_live/live_request.cc
  client/app/resource_health/resource_health.cc
  client/app/runtime_journal/journal.cc
  client/app/runtime_journal/reader.cc
  client/app/runtime_journal/retention.cc
  client/app/runtime_journal/startup_attempts.cc
  client/app/runtime_journal/tests/journal_test.cc
  client/app/runtime_journal/tests/processes_test.cc
  client/app/runtime_journal/vocabulary_tables.cc
  client/app/shared/tests/json_value_search_test.cc
  client/app/shared_objects/diagnostics_writers.cc
  client/app/shared_objects/service_slots.cc
  client/app/shared_rules/record_fields.cc
  client/app/shell/accelerator.cc
  client/app/startup_window/startup_window.cc
  client/app/storage/backup.cc
  client/app/storage/migration.cc
  client/app/storage/open_error.cc
  client/app/summaries/citation_matching.cc
  client/app/summaries/markdown_render.cc
  client/app/summaries/markdown_sections.cc
  client/app/summaries/plain_text.cc
  client/app/summaries/tests/markdown_render_test.cc
  client/app/summaries/tests/projection_test.cc
  client/app/summaries/tests/summary_store_test.cc
  client/app/summaries/visual_markdown.cc
  client/app/summary_eta/summary_eta.cc
  client/app/summary_generation/action_grounding.cc
  client/app/summary_generation/action_item_reader.cc
  client/app/summary_generation/action_text_checks.cc
  client/app/summary_generation/chunk_planning.cc
  client/app/summary_generation/citation_checks.cc
  client/app/summary_generation/item_salvage.cc
  client/app/summary_generation/job_steps.cc
  client/app/summary_generation/prompt_assembly.cc
  client/app/summary_generation/readable_content.cc
  client/app/summary_generation/run_context.cc
  client/app/summary_generation/section_markdown.cc
  client/app/summary_generation/structure_projection.cc
  client/app/summary_generation/summary_job.cc
  client/app/summary_generation/summary_text_patterns.cc
  client/app/summary_generation/support_routines.cc
  client/app/summary_generation/tests/structure_projection_test.cc
  client/app/summary_generation/tests/summary_document_golden_test.cc
  client/app/summary_generation/tests/text_checks_test.cc
  client/app/summary_generation/text_similarity.cc
  client/app/summary_generation/transcript_turns.cc
  client/app/summary_pdf/pdf_export_command.cc
  client/app/summary_pdf/pdf_text_layer.cc
  client/app/titlebar/titlebar.cc
  client/app/transcript_timing/merged_timing.cc
  client/app/transcript_timing/pcm_wav.cc
  client/app/transcript_timing/provenance.cc
  client/app/transcript_timing/reading_units.cc
  client/app/transcript_timing/tests/timing_lists_test.cc
  client/app/transcript_timing/word_coverage.cc
  client/app/transcription_eta/estimator.cc
  client/app/transcription_eta/history_store.cc
  client/app/transcription_eta/transcription_sample.cc
  client/app/translation/live_segments.cc
  client/app/translation/segment_inputs.cc
  client/app/trash/memo_purge.cc
  client/app/trash/permanent_delete.cc
  client/app/trash/retention.cc
  client/app/whats_new/frontend_events.cc
  client/app/workspace/edits/speaker_edits.cc
  client/app/workspace/edits/speaker_registry.cc
  client/app/workspace/edits/transcript_edits.cc
  client/app/workspace/exports/export_command.cc
  client/app/workspace/exports/export_file.cc
  client/app/workspace/exports/reading_transcript.cc
  client/app/workspace/exports/recording_export.cc
  client/app/workspace/imports/import_memo.cc
  client/app/workspace/imports/import_services.cc
  client/app/workspace/imports/import_sessions.cc
  client/app/workspace/imports/recorder_import.cc
  client/app/workspace/imports/recorder_tombstones.cc
  client/app/workspace/memo_decorations.cc
  client/app/workspace/memo_rules.cc
  client/app/workspace/organize/batch_actions.cc
  client/app/workspace/organize/inline_routes.cc
  client/app/workspace/owners.cc
  client/app/workspace/previews/waveform.cc
  client/app/workspace/record_access.cc
  client/app/workspace/recovery.cc
  client/app/workspace/request_handler.cc
  client/app/workspace/router/cloud_routes.cc
  client/app/workspace/router/register.cc
  client/app/workspace/router/route_table.cc
  client/app/workspace/router/tests/service_rules_test.cc
  client/app/workspace/router/tests/waveform_preview_test.cc
  client/app/workspace/router/voice_api_router.cc
  client/app/workspace/settings_route.cc
  client/app/workspace/status_route.cc
  client/app/workspace/summaries_routes/summary_routes.cc
  client/app/workspace/tasks/route_tasks.cc
  client/app/workspace_database/auto_processing_state.cc
  client/app/workspace_database/canonical_text.cc
  client/app/workspace_database/column_reads.cc
  client/app/workspace_database/memo_list_views.cc
  client/app/workspace_database/memo_parts.cc
  client/app/workspace_database/memo_projections.cc
  client/app/workspace_database/memo_store.cc
  client/app/workspace_database/neighbour_hooks.cc
  client/app/workspace_database/read_pool.cc
  client/app/workspace_database/read_snapshots.cc
  client/app/workspace_database/record_store.cc
  client/app/workspace_database/tests/memo_projections_test.cc
  client/app/workspace_database/tests/memo_store_test.cc
  client/app/workspace_database/tests/record_store_test.cc
  client/app/workspace_database/writer.cc
  client/app/workspace_location/tests/workspace_location_test.cc
  client/app/workspace_location/workspace_location.cc
  client/capture/src/pulse_activity.cc
  client/capture/src/pulse_backend.cc
  client/core/src/thread_names.cc
  client/core/src/unicode.cc
  client/core/src/uuid.cc
  client/core/tests/record_ext3_test.cc
  client/core/tests/record_ext_test.cc
  client/core/tests/record_stream_test.cc
  client/frontend/tests/display/views_probe.cc
  client/media-core/src/extract_audio.cc
  client/media-core/src/transcode.cc
  client/media-core/src/transcode_parallel.cc
  client/media-core/src/validation.cc
  client/onnx/src/session.cc
)

# Source file properties belong to a directory: set the opt-outs in every directory of the project
# once all of them are read (called at the end of the top-level CMakeLists.txt).
function(vesperlyn_apply_unity_opt_outs)
  if(NOT VESPERLYN_UNITY)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  set(all "")
  while(dirs)
    list(POP_FRONT dirs d)
    list(APPEND all ${d})
    get_property(sub DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
  endwhile()
  # A static library stays one object per file: an executable takes from the archive only the
  # objects it needs, and a batch would bring the libraries of all its files with it (the core
  # tests would load TLS and the window libraries for one helper of the test support library).
  foreach(d ${all})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
      endif()
    endforeach()
  endforeach()
  list(TRANSFORM VESPERLYN_UNITY_OPT_OUTS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  set_source_files_properties(${files} DIRECTORY ${all} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
