// Standard input that stalls, is shared, or never becomes ready.
