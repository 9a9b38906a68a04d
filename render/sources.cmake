# The sources of chromasieve_render, lists that another build also
# compiles: the fuzzers (fuzz/CMakeLists.txt) build where a run's frames
# come from with the settings' parsers, so a source one of them comes to
# need is added here once, for both builds. The sources include the
# headers at this folder's top by name, so whatever compiles them has this
# folder on its include path.

# Where a run's frames come from (source.cpp), and what it calls: the
# --report lines and whole reads and writes on descriptors.
set(chromasieve_frame_source_sources source.cpp frame_log.cpp pipes.cpp)

set(chromasieve_render_sources ${chromasieve_frame_source_sources}
  # one frame's key, and the --refine step after it with its clean plate;
  # the rule between the run's output and input names
  key_frame.cpp refine_keyed.cpp plate.cpp output_names.cpp
  # a stream's first frame read ahead (--auto)
  stream_head.cpp
  # the run: frames handed out to the workers and delivered in order, and
  # which are finished already (--skip-existing)
  scheduler.cpp finished_frame.cpp frame_pipe.cpp workers.cpp progress.cpp signals.cpp
  # a raw stream in one process, on threads; its ends that are regular
  # files, read and written at offsets, and their frames mapped
  stream.cpp stream_end.cpp stream_files.cpp mapped_parts.cpp
  # a clip in or out, its frames through the stream's reader and writer
  clip_run.cpp clip_setup.cpp
  # the CPUs the process may use: the default number of workers
  cpus.cpp cgroups.cpp
  # each frame's memory, estimated before decoding, and the run's budget
  memory_budget.cpp)

list(TRANSFORM chromasieve_frame_source_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
list(TRANSFORM chromasieve_render_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
