# The SVG usage chart over a year of minute rows, beside rsvg-convert
# drawing the same document.
tessorim_add_bench(chart_bench SOURCES chart_bench.cpp LIBS tessorim_chart)
