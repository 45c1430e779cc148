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
