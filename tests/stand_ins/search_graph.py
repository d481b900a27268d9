"""Stand-in for the caller's search-graph object `tgraph`: the candidate limit,
the worker-pool switch and the cache of feature-constraint results keyed by
(predicate name, column name). Plain attributes only, so it pickles."""


class SearchGraph:
    def __init__(self, max_feature_generate_one_node=None, multiprocessing=False):
        self.max_feature_generate_one_node = max_feature_generate_one_node
        self.multiprocessing = multiprocessing
        self.fc_cache = {}

    def fcache_contains_key(self, fcname, col_name):
        return (fcname, col_name) in self.fc_cache

    def does_col_satisfy_fc(self, fcname, col_name):
        return self.fc_cache[(fcname, col_name)]

    def add_to_fc_cache(self, fcname, col_name, res):
        self.fc_cache[(fcname, col_name)] = res
