# The folders are layers: a target sees the headers of its own folder and of the folders it
# links, and no others, so that an #include across the layers' order fails to build. Each
# folder is offered through an include directory of its own in the build tree
# (layers/<folder>/<folder> links to the source folder); the order itself is written in the
# README's layout table and checked by scripts/check_layers.py.
function(kva_layer target folder)
  set(root "${PROJECT_BINARY_DIR}/layers/${folder}")
  if(NOT EXISTS "${root}/${folder}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
