# Run by cpack after it built the packages (CPACK_POST_BUILD_SCRIPTS). cpack
# gives a package holding a shared library postinst and postrm scripts that
# call ldconfig, with no way to leave them out; the library's package
# activates dpkg's ldconfig trigger instead (packaging/triggers), as Debian
# asks, so the scripts are taken out of it here.
foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libkvstore-client[0-9]+_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE failed)
  if(NOT failed)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb} OUTPUT_QUIET RESULT_VARIABLE failed)
  endif()
  file(REMOVE_RECURSE ${tree})
  if(failed)
    message(FATAL_ERROR "could not rebuild ${deb} without its ldconfig scripts")
  endif()
endforeach()
