# The subtitle pipeline's core (no Qt): records, bilingual text, line splitting,
# audio extraction, translation, the shared-subtitles client and the subtitle manager.
add_library(trovane_subtitles STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SubRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubBilingual.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubNet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubsService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Translator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleShared.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleChinese.cpp)
target_include_directories(trovane_subtitles PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trovane_subtitles PUBLIC trovane_platform trovane_store nlohmann_json::nlohmann_json
  PRIVATE ICU::uc ICU::i18n)
# The application's identity in diagnostics records.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/SubtitleShared.cpp PROPERTIES COMPILE_DEFINITIONS
  "TROVANE_APP_VERSION=\"${PROJECT_VERSION}\";TROVANE_APP_BUILD=\"${TROVANE_BUILD}\"")

# The speech engine: the worker process, the AAC decoding for it and the model download.
target_sources(trovane_subtitles PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AudioDecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WhisperSubtitles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleJobs.cpp)
target_compile_definitions(trovane_subtitles PRIVATE TROVANE_SPEECH_DIR="${PROJECT_SOURCE_DIR}/speech")
target_link_libraries(trovane_subtitles PRIVATE PkgConfig::FFMPEG OpenSSL::Crypto)
