#!/bin/sh
# limit_last_rank.sh KB PROGRAM ARGS...: runs PROGRAM with an address-space limit of KB
# kilobytes on the last rank of the job (Open MPI's or MPICH's rank variables), without
# one on the others.
kb=$1
shift
rank=${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-0}}
size=${OMPI_COMM_WORLD_SIZE:-${PMI_SIZE:-1}}
if [ "$rank" -eq $((size - 1)) ]; then ulimit -v "$kb"; fi
exec "$@"
