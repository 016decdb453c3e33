# A sample external plugin for the demo: counts its runs in a key of its
# own and marks every container it saw.


class SampleCounter:
    order = 15000
    period = None
    timeout = 5

    def init(self, plugin_config, db_url, is_user_plugin):
        self.runs = 0

    def execute(self, zel_data, now):
        self.runs += 1
        zel_data["sample_counter_runs"] = self.runs
        for entry in zel_data.get("stats", {}).values():
            entry["sample_seen"] = True
