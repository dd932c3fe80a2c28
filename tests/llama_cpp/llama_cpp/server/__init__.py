"""Stand-in for `llama_cpp.server`: run it with `python3 -m llama_cpp.server --model FILE`."""
