# The libraries' sources, one list per layer group of scripts/check_layers.sh,
# read by the main build and by the fuzz build alike so that neither keeps a
# list of its own.
#   PELMO_SOURCES_<group>    the group's .cpp files
get_filename_component(PELMO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
function(pelmo_sources group)
  set(found)
  foreach(pattern ${ARGN})
    file(GLOB matched CONFIGURE_DEPENDS ${PELMO_ROOT}/${pattern})
    list(APPEND found ${matched})
  endforeach()
  set(PELMO_SOURCES_${group} ${found} PARENT_SCOPE)
endfunction()

pelmo_sources(base pelmo-core/src/base/*.cpp pelmo-core/src/json/*.cpp)
foreach(group io settings icmp snmp series store engine)
  pelmo_sources(${group} pelmo-core/src/${group}/*.cpp)
endforeach()

pelmo_sources(host pelmod/src/host/*.cpp)
foreach(group auth vault tls groups order state)
  pelmo_sources(${group} pelmod/src/${group}/*.cpp)
endforeach()
# The request frame, then the access guard; the routes are the rest of api/
# and access/.
pelmo_sources(api_frame pelmod/src/api/frame/*.cpp)
pelmo_sources(guard pelmod/src/guard/*.cpp)
pelmo_sources(api_routes pelmod/src/api/*.cpp pelmod/src/api/*/*.cpp pelmod/src/access/*.cpp)
list(REMOVE_ITEM PELMO_SOURCES_api_routes ${PELMO_SOURCES_api_frame})
pelmo_sources(server pelmod/src/server/*.cpp)
