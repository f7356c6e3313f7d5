# What `cmake --install` puts where, and the Debian package CPack makes of it
# (scripts/package.sh): the four programs, the desktop entries with their icon, the manual
# pages, the example AI programs, and the Python package for AI programs where Debian's Python
# finds it.
include(GNUInstallDirs)

install(TARGETS KVAAgent kva-tracksim kva-export kva-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/kvaagent.desktop packaging/kvaagent-local-track.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY packaging/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES packaging/man/KVAAgent.1 packaging/man/kva-tracksim.1 packaging/man/kva-export.1
              packaging/man/kva-replay.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/ai_pilot.py examples/toy_model.py examples/train_pilot.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kvaagent/examples)
install(DIRECTORY python/kvaagent DESTINATION lib/python3/dist-packages FILES_MATCHING PATTERN "*.py")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvaagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KVAAgent developers <kvaagent@kelvara.local>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote driving of real model cars over the internet")
set(CPACK_PACKAGE_DESCRIPTION
    "KVAAgent is the driver's side of the Kelvara remote-driving service: live H.264 video of the
car, wheel, gamepad or keyboard commands over WebRTC, recordings of every drive, and a bridge
for local AI programs. kva-tracksim is a local track simulator to drive on without the service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The libraries the programs link, as dpkg-shlibdeps finds them, and the GStreamer plugins the
# agent and the simulator load at run time (WebRTC, RTP, SRTP, SCTP, ICE, Opus, x264), with
# Mesa's drivers for the window.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-nice, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-zmq, python3-numpy, python3-av")
# The training example's network.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-torch")
include(CPack)
