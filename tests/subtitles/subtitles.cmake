trovane_test(subtitles_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SubtitleCoreTest.cpp
  LIBS trovane_subtitles)
# Uses the ffmpeg and ffprobe programs to make and check its fixtures.
trovane_test(subtitles_extract_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SubtitleExtractTest.cpp
  LIBS trovane_subtitles)
trovane_test(subtitles_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SubRecordsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SubBilingualTest.cpp
  LIBS trovane_subtitles)
trovane_test(subtitles_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SubtitleManagerTest.cpp
  LIBS trovane_subtitles)
trovane_test(subtitles_translate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TranslatorTest.cpp
  LIBS trovane_subtitles)
# Runs the Node speech worker (speech/node_modules from scripts/setup.sh) on a
# model made by the generator, and ffmpeg for its audio.
trovane_test(subtitles_speech_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WhisperSubtitlesTest.cpp
  LIBS trovane_subtitles)
add_dependencies(subtitles_speech_test trovane_gen_whisper_model)
target_compile_definitions(subtitles_speech_test PRIVATE
  TROVANE_GEN_MODEL="$<TARGET_FILE:trovane_gen_whisper_model>")
# Jobs and the generation pipeline with a scripted speech engine (ffmpeg makes the items).
trovane_test(subtitles_jobs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SubtitleJobsTest.cpp
  LIBS trovane_subtitles)
add_dependencies(subtitles_jobs_test trovane_gen_whisper_model)
target_compile_definitions(subtitles_jobs_test PRIVATE
  TROVANE_GEN_MODEL="$<TARGET_FILE:trovane_gen_whisper_model>")
