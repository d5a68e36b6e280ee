# Library files whose file-local helpers have the names of another file's of the same library. Compiled in one
# batch the two would clash, so each of these is compiled on its own; the station's build and the fuzz targets'
# build both read this list (paths from the top of the source tree).
set(TELVOR_COMPILE_APART
  core/morse.cpp core/quality.cpp
  dvb/dvb_device.cpp dvb/dvb_iq_receive.cpp dvb/dvb_rx_status.cpp dvb/onair_telemetry.cpp dvb/sdr_board_client.cpp
  media/video_clip_player.cpp
  platform/x11_windows.cpp
  settings_dialog/callsign_style_section.cpp settings_dialog/settings_dialog_state.cpp
  settings_dialog/spectrum_settings_section.cpp
  task_manager/pipeline_tab.cpp task_manager/processes_tab.cpp
  widgets/station_style.cpp)
