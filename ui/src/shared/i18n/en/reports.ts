// The reports tab of a recording.
export default {};
