"""Graph machinery: node rules, traced-graph representation, sub-graph
matching and transform patterns."""
