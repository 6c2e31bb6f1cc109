# Installed files beside the programs and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrova-receiver.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Not started by default: copy it to ~/.config/autostart (one user) or
# /etc/xdg/autostart (everyone) to start the receiver with the session.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrova-receiver-autostart.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrova-receiver/autostart
        RENAME kestrova-receiver.desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova-receiver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrova Receiver developers <kestrova@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Screen-projection receiver: shows the screens of senders on the local network")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libsdl2-2.0-0, libturbojpeg0, liblzo2-2, libavcodec59, libavutil57, libswscale6, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libx11-6, libxext6, libxtst6, zlib1g")
# The About and "Initial Fail" boxes are drawn with the X server's core fonts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xfonts-base")
include(CPack)
