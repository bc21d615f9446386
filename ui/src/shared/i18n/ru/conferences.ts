// The recordings list.
export default {
  untitled: 'Без названия',
  chip: {
    recording: 'Идёт запись',
    paused: 'Пауза',
    saving: 'Сохранение...',
  },
  list: {
    load_failed: 'Не удалось загрузить записи',
    retry: 'Повторить',
    empty: 'Ничего не найдено',
    empty_folder: 'В этой папке пока нет записей',
  },
};
