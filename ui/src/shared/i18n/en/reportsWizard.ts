// The template wizard "Свой шаблон" (the key "wizard" of the reports table).
export default {};
