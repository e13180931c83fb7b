# What the SMPP load scripts share; sourced after they set src and build:
# the checks for quzd and node, then the pieces of every end-to-end
# benchmark (bench/lib.sh).
quzd=$build/quzd
[ -x "$quzd" ] || { echo "no quzd in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing" >&2; exit 1; }
. "$src/bench/lib.sh"
# The batched C++ application and centre (bench/smpp_loadgen.cpp), built
# beside quzd: far faster than quzd, so a row measures quzd.
smppgen=$build/smpp_loadgen
[ -x "$smppgen" ] || { echo "no smpp_loadgen in $build" >&2; exit 1; }
