"""Stand-in for the `llama_cpp` Python package, for tests only.

The real package (llama-cpp-python) cannot be installed on the machines these tests run on, so
this small standard-library package takes its place on PYTHONPATH. It offers only what the node
and its chat page use: `python3 -m llama_cpp.server --model FILE` serving the OpenAI-style
chat-completions stream on 127.0.0.1:8000 with CORS. See llama_cpp/server/__main__.py.
"""

__version__ = "0.0.0+stand-in"
